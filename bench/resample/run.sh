#!/usr/bin/env bash
# Resample bench: builds what it needs, makes a 4-minute stereo 48 kHz float
# WAV, and times resample_blocking against the same FFmpeg command run directly
# from the shell. Usage: bench/resample/run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
real=${FFMPEG:-/usr/bin/ffmpeg}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j "$(nproc)" --target ovra_resample_bench >/dev/null
bench=$(pwd)/build/bench/ovra_resample_bench

sox -n -r 48000 -c 2 -e floating-point -b 32 "$work/in.wav" synth 240 sine 440 sine 1000

# The Debian build is GPL and rightly refused: a stand-in answers the two probe
# questions as an LGPL build and hands the resample itself to the real one.
mkdir -p "$work/ff/bin"
cat >"$work/ff/bin/ffmpeg" <<SCRIPT
#!/bin/sh
case "\$1" in
  -version) echo 'ffmpeg version bench'; echo 'configuration: --enable-shared'; exit 0 ;;
  -L) echo 'under the terms of the GNU Lesser General Public License'; exit 0 ;;
esac
exec $real "\$@"
SCRIPT
chmod 755 "$work/ff/bin/ffmpeg"
mkdir -p "$work/real/bin"
ln -s "$real" "$work/real/bin/ffmpeg"

export OVRASOUND_FFMPEG_DIR="$work/ff"
"$bench" "$work/in.wav" "$work" "$real"
"$bench" "$work/in.wav" "$work" "$real" --memory
/usr/bin/time -f "memory: whole bench process (one resample) max RSS %M kB" \
  "$bench" "$work/in.wav" "$work" "$real" --memory 2>&1 >/dev/null
