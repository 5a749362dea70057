Output "started";
WHILE n < 2000000000 DO
n +:= 1;
Output "never";
