THREAD "ws\sleeper.ws";
SLEEP 400;
Output "halting";
HALT all;
