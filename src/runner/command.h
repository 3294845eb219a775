#pragma once
// The command line of `ovrasound-audio`: analyze, cut and ffmpeg.
namespace ovra::runner {

// Exit codes: 0 success, 1 error, 2 usage error; errors go to standard error.
int run(int argc, char** argv);

}  // namespace ovra::runner
