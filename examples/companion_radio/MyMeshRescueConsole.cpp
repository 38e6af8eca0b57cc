// The rescue console: a line-oriented text console on the companion stream, for repairing storage
// and settings when the companion protocol cannot be used.
#include "MyMesh.h"

void MyMesh::enterCLIRescue() { _cli_rescue = true; }

void MyMesh::checkCLIRescueCmd() {}
