Output "sleeper started";
started := "yes";
WHILE started = "yes" DO
SLEEP 10;
Output "sleeper woke";
