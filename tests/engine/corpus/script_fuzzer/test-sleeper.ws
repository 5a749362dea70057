Output "sleeper started";
SLEEP 1500;
Output "sleeper woke";
