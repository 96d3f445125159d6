#!/bin/sh
# Runs a test program in a network namespace of its own, with only loopback
# up, so tests that pick free ports, or use fixed ones, never meet another
# test's listeners when ctest runs them side by side. Without the right to
# make a namespace (not root), the program runs where it is.
if unshare --net true 2>/dev/null; then
  exec unshare --net -- /bin/sh -c 'ip link set lo up && exec "$@"' own_netns "$@"
fi
exec "$@"
