# The native IDL commands (tools/idl_command.cpp): idl2json and idltree as executables that link
# the Lua 5.1 interpreter statically (liblua5.1.a, Debian's liblua5.1-0-dev) and declparse's
# objects, and run the commands' own chunks. A build system runs an IDL command once per file;
# the script's start (the interpreter's shared library, then the module's) costs more than the
# work on a small file. Built only where a 5.1 build finds the static interpreter and links a
# program with it; else the scripts stay the commands. They land in the build tree's bin/.
option(NETWIRE_NATIVE_COMMANDS "Build idl2json and idltree as native executables (liblua5.1.a)" ON)
set(NETWIRE_NATIVE_COMMANDS_BUILT FALSE)
if(NETWIRE_NATIVE_COMMANDS AND LUA_VERSION_DIR STREQUAL "5.1" AND NOT NETWIRE_FUZZ)
  find_library(LUA51_STATIC_LIBRARY NAMES liblua5.1.a lua5.1.a)
  if(LUA51_STATIC_LIBRARY)
    include(CheckCXXSourceCompiles)
    set(CMAKE_REQUIRED_INCLUDES ${LUA_INCLUDE_DIRS})
    set(CMAKE_REQUIRED_LIBRARIES ${LUA51_STATIC_LIBRARY} m ${CMAKE_DL_LIBS})
    check_cxx_source_compiles([[
      #include <lua.hpp>
      static_assert(LUA_VERSION_NUM == 501, "the headers are of another Lua");
      int main() { lua_State* L = luaL_newstate(); luaL_openlibs(L); lua_close(L); return 0; }
    ]] NETWIRE_LUA51_STATIC_LINKS)
    unset(CMAKE_REQUIRED_INCLUDES)
    unset(CMAKE_REQUIRED_LIBRARIES)
  endif()
  if(NETWIRE_LUA51_STATIC_LINKS)
    set(NETWIRE_NATIVE_COMMANDS_BUILT TRUE)
  else()
    message(STATUS "native IDL commands: no static Lua 5.1 (liblua5.1.a) to link; the scripts stay")
  endif()
endif()

if(NETWIRE_NATIVE_COMMANDS_BUILT)
  foreach(command IN ITEMS idl2json idltree)
    embed_lua_chunk(${command}_chunk tools/${command}.lua k_${command}_chunk BYTECODE)
    add_executable(${command}_native ${CMAKE_SOURCE_DIR}/tools/idl_command.cpp ${${command}_chunk}
                   $<TARGET_OBJECTS:declparse_objs> $<TARGET_OBJECTS:chunk_opener>)
    target_include_directories(${command}_native PRIVATE ${DECLPARSE_STAGES} common embed
                               ${LUA_INCLUDE_DIRS})
    target_compile_definitions(${command}_native PRIVATE IDL_COMMAND_CHUNK=k_${command}_chunk)
    target_link_libraries(${command}_native PRIVATE ${LUA51_STATIC_LIBRARY} m ${CMAKE_DL_LIBS})
    # The C++ runtime linked in as well: one shared library fewer to load and relocate at each
    # start. glibc stays shared (a fully static one warns that the interpreter's dlopen then
    # needs the very glibc it was linked with).
    if(NETWIRE_STATIC_RUNTIME AND NOT NETWIRE_SANITIZE)
      target_link_options(${command}_native PRIVATE -static-libstdc++ -static-libgcc)
    endif()
    set_target_properties(${command}_native PROPERTIES OUTPUT_NAME ${command}
                          RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
  endforeach()
endif()
