# Browser tests of the workbench page and its conversion script: Node with
# playwright-core (tests/web/package.json) driving Debian's chromium.
find_program(TEVLO_NODE node)
find_program(TEVLO_NPM npm)
if(NOT TEVLO_NODE OR NOT TEVLO_NPM OR NOT TARGET tevlo_assets)
  message(STATUS "Browser tests off: node, npm or the embedded assets are missing (scripts/install-deps)")
  return()
endif()

set(TEVLO_WEB_DIR ${CMAKE_CURRENT_LIST_DIR})

# The program's Base122 encoder, for the cross-check of the browser's.
add_executable(base122_tool ${TEVLO_WEB_DIR}/tools/base122_tool.cpp)
target_link_libraries(base122_tool PRIVATE tevlo_convert)

# The real server with the cloud compile double in place of the service.
add_executable(web_server ${TEVLO_WEB_DIR}/tools/web_server.cpp)
target_link_libraries(web_server PRIVATE tevlo_server tevlo_test_support)

# Installs the pinned packages once (again only when the lock file changes).
add_test(NAME web.npm_ci COMMAND ${TEVLO_WEB_DIR}/npm-ci.sh)
set_tests_properties(web.npm_ci PROPERTIES FIXTURES_SETUP web_node TIMEOUT 600 RESOURCE_LOCK web_node_modules)

function(tevlo_web_test name file)
  add_test(NAME web.${name} COMMAND ${TEVLO_NODE} --test --test-reporter=spec ${TEVLO_WEB_DIR}/${file}
    WORKING_DIRECTORY ${TEVLO_WEB_DIR})
  set_tests_properties(web.${name} PROPERTIES FIXTURES_REQUIRED web_node TIMEOUT 900 ${ARGN}
    ENVIRONMENT "TEVLO_BASE122_TOOL=$<TARGET_FILE:base122_tool>;TEVLO_EXE=$<TARGET_FILE:tevloppt>;TEVLO_WEB_SERVER_EXE=$<TARGET_FILE:web_server>;TEVLO_TESTDATA_DIR=${CMAKE_SOURCE_DIR}/tests/data")
endfunction()

tevlo_web_test(base122 base122.test.js)
tevlo_web_test(engine engine.test.js)
tevlo_web_test(restore restore.test.js)
# Gigabyte runs: kept apart from the other tests so they do not share the machine.
tevlo_web_test(memory memory.test.js RUN_SERIAL TRUE)
tevlo_web_test(page page.test.js)
tevlo_web_test(faults faults.test.js)
tevlo_web_test(flow flow.test.js)
tevlo_web_test(journey journey.test.js)
tevlo_web_test(a11y a11y.test.js)
tevlo_web_test(desktop desktop.test.js)
