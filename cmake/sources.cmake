# The sources of every part, by folder: one list for the top-level build
# and for the Windows build (win32/). FLT_ROOT is the repository's top.
#
#   common/   status codes, the file layout, the layer arithmetic
#   tables/   the standard's fixed tables
#   decoder/  the decoder          encoder/  the encoder
#   filter/   the module: entry points over the codec (the load and save
#             entry points apart, so that a reader-only module can be built)
#   host/     the stand-in kernel (krn_*) and the C++ API over it (api_*)
file(GLOB FLT_COMMON_SOURCES CONFIGURE_DEPENDS ${FLT_ROOT}/common/*.cpp)
file(GLOB FLT_TABLE_SOURCES CONFIGURE_DEPENDS ${FLT_ROOT}/tables/*.cpp)
file(GLOB FLT_DECODER_SOURCES CONFIGURE_DEPENDS ${FLT_ROOT}/decoder/*.cpp)
file(GLOB FLT_ENCODER_SOURCES CONFIGURE_DEPENDS ${FLT_ROOT}/encoder/*.cpp)
file(GLOB FLT_FILTER_SOURCES CONFIGURE_DEPENDS ${FLT_ROOT}/filter/*.cpp)
set(FLT_LOAD_ENTRY ${FLT_ROOT}/filter/load_entry.cpp)
set(FLT_SAVE_ENTRY ${FLT_ROOT}/filter/save_entry.cpp)
list(REMOVE_ITEM FLT_FILTER_SOURCES ${FLT_LOAD_ENTRY} ${FLT_SAVE_ENTRY})
file(GLOB FLT_HOST_KERNEL_SOURCES CONFIGURE_DEPENDS ${FLT_ROOT}/host/krn_*.cpp)
file(GLOB FLT_HOST_API_SOURCES CONFIGURE_DEPENDS ${FLT_ROOT}/host/api_*.cpp)

# The codec alone: what both the module and the library are built from.
set(FLT_CODEC_SOURCES ${FLT_COMMON_SOURCES} ${FLT_TABLE_SOURCES} ${FLT_DECODER_SOURCES}
                      ${FLT_ENCODER_SOURCES})
set(FLT_MODULE_SOURCES ${FLT_CODEC_SOURCES} ${FLT_FILTER_SOURCES} ${FLT_LOAD_ENTRY}
                       ${FLT_SAVE_ENTRY})
# A module that only reads: no encoder, no save entry.
set(FLT_READER_SOURCES ${FLT_COMMON_SOURCES} ${FLT_TABLE_SOURCES} ${FLT_DECODER_SOURCES}
                       ${FLT_FILTER_SOURCES} ${FLT_LOAD_ENTRY})

# The library: the codec with its own API (jbigcodec/).
file(GLOB FLT_LIBRARY_SOURCES CONFIGURE_DEPENDS ${FLT_ROOT}/jbigcodec/*.cpp)
