// AgentZUV: the background agent of the device service.
#include "agent/program/AgentProgram.h"

int main() { return Zuv::Service::RunAgent(); }
