Output "child " + q;
results.found := results.found + "," + q;
