/*
 * Program entry, which runs start-up with the engine step as its body.
 */
#include "kx_engine/main/engine_step.hpp"

int main(int argc, char** argv) { return kx_engine::main::run(argc, argv, kx_engine::main::engine_step); }
