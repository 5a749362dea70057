results.found := "";
THREAD "ws\child.ws(q=1)";
SYNC;
THREAD "ws\child.ws(q=2)";
SYNC;
Output "found " + results.found;
