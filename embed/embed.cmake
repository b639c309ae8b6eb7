# Embedding Lua-level modules into the libraries: the embedder tool, the opener every embedded
# chunk calls (with the Lua-version helpers both libraries share), and the CMake function that
# turns chunks into sources.

add_executable(embed_chunk ${CMAKE_CURRENT_LIST_DIR}/embed_chunk.cpp)

add_library(chunk_opener OBJECT ${CMAKE_CURRENT_LIST_DIR}/chunk.cpp
                                ${CMAKE_SOURCE_DIR}/common/lua_compat.cpp)
target_include_directories(chunk_opener PUBLIC ${CMAKE_CURRENT_LIST_DIR}
                                               ${CMAKE_SOURCE_DIR}/common ${LUA_INCLUDE_DIRS})

# embed_lua_chunks(OUT file... [DEFINES NAME=VALUE...]): for every DIR/NAME.lua a generated
# source that holds the chunk's text and exports luaopen_DIR_NAME (luaopen_DIR for
# DIR/init.lua). The chunk name is the file's path in the repository, so tracebacks point at the
# real file. Each define replaces @NAME@ in the text with VALUE.
function(embed_lua_chunks out)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "DEFINES")
  set(defines)
  foreach(define IN LISTS arg_DEFINES)
    list(APPEND defines --define ${define})
  endforeach()
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/embedded)
  set(generated)
  foreach(file IN LISTS arg_UNPARSED_ARGUMENTS)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${file})
    get_filename_component(dir ${rel} DIRECTORY)
    get_filename_component(name ${rel} NAME_WE)
    if(name STREQUAL "init")
      set(module ${dir})
    else()
      set(module ${dir}.${name})
    endif()
    string(REPLACE "/" "." module ${module})
    string(REPLACE "." "_" symbol ${module})
    set(cpp ${CMAKE_BINARY_DIR}/embedded/${symbol}.cpp)
    add_custom_command(OUTPUT ${cpp}
      COMMAND embed_chunk ${defines} ${file} ${cpp} luaopen_${symbol} @${rel}
      DEPENDS embed_chunk ${file}
      COMMENT "Embedding ${rel} as module ${module}" VERBATIM)
    list(APPEND generated ${cpp})
  endforeach()
  set(${out} ${generated} PARENT_SCOPE)
endfunction()

# The interpreter the modules are built for, when the build machine has it: embed_lua_chunk's
# BYTECODE compiles with it.
find_program(NETWIRE_LUA_PROGRAM NAMES ${NETWIRE_LUA} DOC "The interpreter that compiles embedded bytecode")

# embed_lua_chunk(OUT FILE SYMBOL [BYTECODE] [DEFINES NAME=VALUE...]): for FILE (relative to the
# source folder) a generated source, its path in OUT, that defines `const Chunk SYMBOL` with the
# text of FILE, for the library's own C++ code to run; no module and no export. Defines as above.
# BYTECODE (for a chunk without defines) embeds the chunk compiled by the interpreter the build
# is for as well: run_chunk loads that, which costs a fraction of compiling the text, and falls
# back to the text in an interpreter that refuses it (LuaJIT loading a lua5.1 build, a build
# for another version). Without that interpreter on the build machine, only the text.
function(embed_lua_chunk out file symbol)
  cmake_parse_arguments(PARSE_ARGV 3 arg "BYTECODE" "" "DEFINES")
  set(defines)
  foreach(define IN LISTS arg_DEFINES)
    list(APPEND defines --define ${define})
  endforeach()
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/embedded)
  set(cpp ${CMAKE_BINARY_DIR}/embedded/${symbol}.cpp)
  set(bytecode_args)
  set(bytecode_depends)
  if(arg_BYTECODE AND NETWIRE_LUA_PROGRAM AND NOT arg_DEFINES)
    set(luac ${CMAKE_BINARY_DIR}/embedded/${symbol}.luac)
    add_custom_command(OUTPUT ${luac}
      COMMAND ${NETWIRE_LUA_PROGRAM} ${CMAKE_SOURCE_DIR}/embed/dump_chunk.lua
              ${CMAKE_SOURCE_DIR}/${file} ${luac} @${file}
      DEPENDS ${CMAKE_SOURCE_DIR}/${file} ${CMAKE_SOURCE_DIR}/embed/dump_chunk.lua
      COMMENT "Compiling ${file} with ${NETWIRE_LUA_PROGRAM}" VERBATIM)
    set(bytecode_args --bytecode ${luac})
    set(bytecode_depends ${luac})
  endif()
  add_custom_command(OUTPUT ${cpp}
    COMMAND embed_chunk ${defines} ${bytecode_args} --chunk ${CMAKE_SOURCE_DIR}/${file} ${cpp}
            ${symbol} @${file}
    DEPENDS embed_chunk ${CMAKE_SOURCE_DIR}/${file} ${bytecode_depends}
    COMMENT "Embedding ${file} as ${symbol}" VERBATIM)
  set(${out} ${cpp} PARENT_SCOPE)
endfunction()
