SLEEP 100;
Output "sleeper woke";
Output "sleeper done";
