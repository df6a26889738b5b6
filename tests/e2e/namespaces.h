// End-to-end tests side by side: the daemon's API and status ports are fixed and its
// single-instance check sees every process named "basalt" on the machine, so a test that
// runs the daemon gets a network and PID namespace of its own, in which those ports, its
// loopback and its process table are the test's alone.
#pragma once

// In a build configured with namespaces (BASALT_E2E_NAMESPACES, found where they can be
// made), the test program moves into new network, PID and mount namespaces (a /proc of its
// own, its loopback up) and runs on as the first process of the new PID namespace, while the
// program that was started waits for it: when that one ends, for whatever reason (CTest's
// time-out kills it), the kernel ends every process of the namespace, so a test leaves none
// behind. Returns -1 in the process that runs the tests, and in the waiting one the status to
// exit with; a namespace that cannot be made is a failure that says why (status 2), never a
// run on the machine's own ports. Listing the tests needs none.
int enter_own_namespaces();
