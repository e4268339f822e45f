/*
 * Hands the process's arguments to launcher_main, which runs the launch sequence.
 */
#include "profile_launcher/launcher.h"

int main(int argc, char** argv) {
  return launcher_main(argc, argv);
}
