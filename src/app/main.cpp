/*
 * Starts the program with the embedded page, the default browser and no extra commands.
 */
#include "app/app.h"

int main(int argc, char** argv) { ovra::run_app(argc, argv, {ovra::embedded::page_assets, {}, {}}); }
