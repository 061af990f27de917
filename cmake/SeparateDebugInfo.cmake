# Ships a Windows DLL stripped, with its debug data in files beside it:
#   <name>.pdb        public symbols in the form Windows debuggers and crash tools load, matched
#                     to the DLL by the CodeView record the linker writes (ld --pdb; GCC emits
#                     DWARF only, so the PDB names functions but carries no line tables);
#   <name>.dll.debug  the full DWARF, found by gdb through the DLL's .gnu_debuglink.
# The objects given after the target are the DLL's object libraries, compiled with -g.
function(vesk_separate_debug_info target)
  foreach(object_library IN LISTS ARGN)
    target_compile_options(${object_library} PRIVATE -g)
  endforeach()
  target_compile_options(${target} PRIVATE -g)
  get_target_property(name ${target} OUTPUT_NAME)
  get_target_property(dir ${target} RUNTIME_OUTPUT_DIRECTORY)
  if(NOT dir)
    set(dir "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
  target_link_options(${target} PRIVATE "LINKER:--pdb=${dir}/${name}.pdb")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_OBJCOPY}" --only-keep-debug "$<TARGET_FILE:${target}>" "${dir}/${name}.dll.debug"
    COMMAND "${CMAKE_STRIP}" --strip-all "$<TARGET_FILE:${target}>"
    COMMAND "${CMAKE_COMMAND}" -E chdir "${dir}"
            "${CMAKE_OBJCOPY}" "--add-gnu-debuglink=${name}.dll.debug" "$<TARGET_FILE_NAME:${target}>"
    BYPRODUCTS "${dir}/${name}.pdb" "${dir}/${name}.dll.debug"
    VERBATIM)
  set_property(TARGET ${target} PROPERTY VESK_DEBUG_FILES "${dir}/${name}.pdb" "${dir}/${name}.dll.debug")
endfunction()
