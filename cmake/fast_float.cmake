# fast_float: header-only, correctly rounded decimal reading (Debian:
# libfast-float-dev). Standard libraries without floating-point from_chars,
# such as Apple's libc++ before version 20, need it.
find_path(FAST_FLOAT_INCLUDE_DIR fast_float/fast_float.h
  DOC "Folder that holds fast_float/fast_float.h")
if(NOT FAST_FLOAT_INCLUDE_DIR)
  message(FATAL_ERROR
    "fast_float/fast_float.h not found. Install it (Debian: apt-get install libfast-float-dev) "
    "or pass -DFAST_FLOAT_INCLUDE_DIR=<folder that holds fast_float/>.")
endif()
