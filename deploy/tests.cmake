# The deployment tests (deploy/test/deploy_test.py), run by Debian's python3 with its
# python3-kubernetes and python3-yaml. Each test skips (exit 77) with a message when root,
# podman or a tool it needs is missing. The set-ups make the systemd root file system
# (cached in the build tree: made once, some 40 s) and the image; the clean-up removes the
# images again. The sanitizer builds do not run them: the programs are the same.
if(P2P_SANITIZER STREQUAL "")
  set(deploy_test ${CMAKE_CURRENT_SOURCE_DIR}/test/deploy_test.py)
  find_program(P2P_DEBIAN_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
  add_custom_target(deploy-test-programs ALL DEPENDS image-programs p2p-ordinal-config)

  function(p2p_deploy_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "FIXTURES_SETUP;FIXTURES_CLEANUP;FIXTURES_REQUIRED"
                          ${ARGN})
    add_test(NAME deploy_${name}
             COMMAND ${P2P_DEBIAN_PYTHON} ${deploy_test} ${CMAKE_BINARY_DIR} ${name})
    set_tests_properties(deploy_${name} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT ${ARG_TIMEOUT}
      LABELS deploy RESOURCE_LOCK podman)
    foreach(kind SETUP CLEANUP REQUIRED)
      if(ARG_FIXTURES_${kind})
        set_tests_properties(deploy_${name} PROPERTIES FIXTURES_${kind} "${ARG_FIXTURES_${kind}}")
      endif()
    endforeach()
  endfunction()

  p2p_deploy_test(rootfs TIMEOUT 300 FIXTURES_SETUP deploy_rootfs)
  p2p_deploy_test(image TIMEOUT 120 FIXTURES_SETUP deploy_image)
  p2p_deploy_test(package TIMEOUT 180 FIXTURES_REQUIRED deploy_rootfs)
  p2p_deploy_test(network TIMEOUT 90 FIXTURES_REQUIRED deploy_image)
  p2p_deploy_test(discover TIMEOUT 240 FIXTURES_REQUIRED deploy_image)
  p2p_deploy_test(kube TIMEOUT 90 FIXTURES_REQUIRED deploy_image)
  p2p_deploy_test(compose TIMEOUT 90 FIXTURES_REQUIRED deploy_image)
  p2p_deploy_test(manifests TIMEOUT 60)
  p2p_deploy_test(cleanup TIMEOUT 60 FIXTURES_CLEANUP "deploy_rootfs;deploy_image")
endif()
