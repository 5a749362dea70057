THREAD "ws\sleeper.ws";
Output "halting";
HALT all;
