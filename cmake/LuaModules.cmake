# Helpers for building the Lua modules: the shared module itself and its alias names. The
# embedding of Lua-level chunks is in embed/embed.cmake.

# add_lua_module(TARGET FILE_NAME OBJECT_LIBS...): a shared module that does not link liblua,
# built into the build tree's lua/ folder and installed into lib/lua/5.1.
function(add_lua_module target file_name)
  set(objects)
  foreach(lib IN LISTS ARGN)
    list(APPEND objects $<TARGET_OBJECTS:${lib}>)
  endforeach()
  add_library(${target} MODULE ${objects})
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME ${file_name}
    LIBRARY_OUTPUT_DIRECTORY ${LUA_MODULE_DIR})
  # The C++ runtime goes into the module, its symbols kept private: a script that starts, loads
  # a module and does one job (one IDL file, one request) then pays neither for loading and
  # relocating the shared C++ library nor for binding to whatever C++ runtime the host carries.
  # The sanitizer builds keep the shared runtime, which their own runtime intercepts.
  if(NETWIRE_STATIC_RUNTIME AND NOT NETWIRE_SANITIZE AND NOT NETWIRE_FUZZ)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc
                        -Wl,--exclude-libs,ALL)
  endif()
  # A host that opens and closes Lua states loads the module again into each, and closing the
  # last state that uses it would unload it: the C++ runtime's one-time allocations (its
  # exception pool, about 72 KB) would then be made anew at every load and never freed. Once
  # loaded, the module stays for the life of the process, as the C++ runtime would if shared.
  target_link_options(${target} PRIVATE -Wl,-z,nodelete)
  # Only the openers are exported (cmake/lua_module.map): the template instances of the C++
  # library that our units make have default visibility by the library's own headers, and each
  # exported one costs a symbol lookup at every load.
  set(exports ${CMAKE_SOURCE_DIR}/cmake/lua_module.map)
  target_link_options(${target} PRIVATE -Wl,--version-script=${exports})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${exports})
  install(TARGETS ${target} LIBRARY DESTINATION ${LUA_INSTALL_CDIR})
endfunction()

# add_module_alias(TARGET MODULE): a link MODULE.so -> the target's file, so that a module whose
# name no loader maps to the target's file is still found by require. With NETWIRE_ALIAS_LINKS
# off the installed alias is a copy instead (LuaRocks moves files one by one when it deploys a
# rock, which leaves a relative link dangling).
function(add_module_alias target module)
  set(link ${LUA_MODULE_DIR}/${module}.so)
  if(IS_ABSOLUTE ${LUA_INSTALL_CDIR})
    set(installed "\$ENV{DESTDIR}${LUA_INSTALL_CDIR}/${module}.so")
  else()
    set(installed "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${LUA_INSTALL_CDIR}/${module}.so")
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E create_symlink $<TARGET_FILE_NAME:${target}> ${link} VERBATIM)
  if(NETWIRE_ALIAS_LINKS)
    install(CODE "execute_process(COMMAND \${CMAKE_COMMAND} -E create_symlink
      $<TARGET_FILE_NAME:${target}> ${installed})")
  else()
    install(CODE "execute_process(COMMAND \${CMAKE_COMMAND} -E copy
      $<TARGET_FILE:${target}> ${installed})")
  endif()
endfunction()
