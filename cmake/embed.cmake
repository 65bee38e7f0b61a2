# Files carried inside the executable (see internal/embedfs/embedgen.cpp).
enable_language(ASM)

# orvalis_embed_tree(<target> FUNCTION <qualified name> ROOT <folder>
#                    [PREFIX <folder in the tree>] [FILES <relative paths...>]
#                    [DEPENDS <files or targets...>])
# A static library holding the tree and the function that returns it. With
# FILES only those are taken; otherwise the whole folder, which is also
# re-read when one of its files (as found at configure time) changes.
function(orvalis_embed_tree target)
  cmake_parse_arguments(ARG "" "FUNCTION;ROOT;PREFIX" "FILES;DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(args ${out}/tree.S ${out}/tree.cpp ${ARG_FUNCTION} ${ARG_ROOT})
  if(ARG_PREFIX)
    list(APPEND args --prefix ${ARG_PREFIX})
  endif()
  set(inputs ${ARG_DEPENDS})
  if(ARG_FILES)
    foreach(f IN LISTS ARG_FILES)
      list(APPEND args --file ${f})
      list(APPEND inputs ${ARG_ROOT}/${f})
    endforeach()
  elseif(EXISTS ${ARG_ROOT})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${ARG_ROOT}/*)
    list(APPEND inputs ${found})
  endif()
  file(MAKE_DIRECTORY ${out})
  add_custom_command(
    OUTPUT ${out}/tree.S ${out}/tree.cpp
    COMMAND orvalis_embedgen ${args}
    DEPENDS orvalis_embedgen ${inputs}
    COMMENT "Embedding ${ARG_ROOT} as ${ARG_FUNCTION}"
    VERBATIM)
  add_library(${target} STATIC ${out}/tree.S ${out}/tree.cpp)
  target_link_libraries(${target} PUBLIC orvalis_embedfs)
endfunction()
