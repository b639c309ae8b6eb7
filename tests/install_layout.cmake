# Installs the build into PREFIX and requires every module there with INTERP, with nothing
# but the prefix on the module paths.
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE failed OUTPUT_QUIET)
if(failed)
  message(FATAL_ERROR "install into ${PREFIX} failed")
endif()
if(DEFINED ENV{NETWIRE_ASAN_RUNTIME})
  set(ENV{LD_PRELOAD} "$ENV{NETWIRE_ASAN_RUNTIME}")
  set(ENV{ASAN_OPTIONS} "detect_leaks=0")
endif()
set(ENV{LUA_CPATH} "${PREFIX}/lib/lua/5.1/?.so")
set(ENV{LUA_PATH} "${PREFIX}/share/lua/5.1/?.lua")
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/installed_modules.txt modules)
foreach(module IN LISTS modules)
  execute_process(COMMAND ${INTERP} -e "require '${module}'"
                  RESULT_VARIABLE failed ERROR_VARIABLE why)
  if(failed)
    message(FATAL_ERROR "require '${module}' failed under ${INTERP}: ${why}")
  endif()
  message(STATUS "${module}: ok")
endforeach()
