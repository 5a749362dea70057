started := "no";
THREAD "ws\sleeper.ws";
WHILE started = "no" DO
SLEEP 10;
Output "halting";
HALT all;
