# The LGPL FFmpeg that resampling runs, built from Debian's source package
# (fetched by scripts/install-deps) as small as the program's own runs allow:
# WAV in and out over pipes or files, the PCM codecs and the resampler.
# It lands in ffmpeg/bin beside the programs, where they look for it.
#
# It is built once: the command runs again only when the stamp (the configure
# line and the source's version) changes or the executable is gone, so
# ordinary incremental builds never touch it.
set(OVRA_FFMPEG_SOURCE ${CMAKE_SOURCE_DIR}/tools/ffmpeg-source/ffmpeg
    CACHE PATH "Unpacked FFmpeg source to build the LGPL FFmpeg from")
option(OVRA_BUILD_FFMPEG "Build the LGPL FFmpeg from OVRA_FFMPEG_SOURCE" ON)

set(OVRA_FFMPEG_FOLDER ${CMAKE_BINARY_DIR}/ffmpeg)
set(OVRA_FFMPEG_EXE ${OVRA_FFMPEG_FOLDER}/bin/ffmpeg)
set(OVRA_FFMPEG_BUILT OFF)

# LGPL only: neither --enable-gpl nor --enable-nonfree, nothing found on the
# system by itself, and only the parts the resample and the probe use.
set(OVRA_FFMPEG_CONFIGURE
    --disable-everything
    --disable-autodetect
    --disable-programs
    --enable-ffmpeg
    --disable-doc
    --disable-debug
    --disable-network
    --disable-avdevice
    --disable-swscale
    --enable-swresample
    --enable-protocol=file,pipe
    --enable-demuxer=wav
    --enable-muxer=wav
    "--enable-decoder=pcm_*"
    --enable-encoder=pcm_f32le
    --enable-filter=aresample,aformat,anull)

if(NOT OVRA_BUILD_FFMPEG)
  return()
endif()
if(NOT EXISTS ${OVRA_FFMPEG_SOURCE}/configure OR NOT EXISTS ${OVRA_FFMPEG_SOURCE}/debian/changelog)
  message(WARNING "No FFmpeg source in ${OVRA_FFMPEG_SOURCE}: run scripts/install-deps as root to fetch it; "
                  "without it resampling says FFmpeg is missing")
  return()
endif()
find_program(OVRA_NASM nasm)
if(NOT OVRA_NASM)
  message(WARNING "nasm is missing: run scripts/install-deps; the LGPL FFmpeg is left out")
  return()
endif()

# A fresh source version means a fresh configure run.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${OVRA_FFMPEG_SOURCE}/debian/changelog)
file(STRINGS ${OVRA_FFMPEG_SOURCE}/debian/changelog OVRA_FFMPEG_VERSION LIMIT_COUNT 1)
string(JOIN " " OVRA_FFMPEG_LINE ${OVRA_FFMPEG_CONFIGURE})
set(OVRA_FFMPEG_STAMP ${CMAKE_BINARY_DIR}/ffmpeg-build/configure-line)
# Written only when its text changes, so its time says when the build is stale.
file(CONFIGURE OUTPUT ${OVRA_FFMPEG_STAMP} CONTENT "${OVRA_FFMPEG_VERSION}\n${OVRA_FFMPEG_SOURCE}\n${OVRA_FFMPEG_LINE}\n"
     @ONLY)

add_custom_command(
  OUTPUT ${OVRA_FFMPEG_EXE}
  COMMAND ${CMAKE_SOURCE_DIR}/cmake/build-ffmpeg ${OVRA_FFMPEG_SOURCE} ${CMAKE_BINARY_DIR}/ffmpeg-build/work
          ${OVRA_FFMPEG_EXE} ${OVRA_FFMPEG_CONFIGURE}
  DEPENDS ${OVRA_FFMPEG_STAMP} ${CMAKE_SOURCE_DIR}/cmake/build-ffmpeg
  COMMENT "Building the LGPL FFmpeg (once for each configuration)"
  VERBATIM)
add_custom_command(
  OUTPUT ${OVRA_FFMPEG_FOLDER}/README.md
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/ffmpeg/README.md ${OVRA_FFMPEG_FOLDER}/README.md
  DEPENDS ${CMAKE_SOURCE_DIR}/ffmpeg/README.md
  VERBATIM)
add_custom_target(ovra_lgpl_ffmpeg ALL DEPENDS ${OVRA_FFMPEG_EXE} ${OVRA_FFMPEG_FOLDER}/README.md)
install(PROGRAMS ${OVRA_FFMPEG_EXE} DESTINATION share/ovrasound/ffmpeg/bin)
set(OVRA_FFMPEG_BUILT ON)
