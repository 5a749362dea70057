// The results page opened for a watched search (watch=N, from the History
// page or the search's notification). Runs in line in the page (CALL):
// without words of its own the page searches for saved search N; pnew gets
// the keys of the postings new since the user last looked (ws\watchrow.ws
// marks their rows), and opening the page counts as looking: looked[N]
// becomes the search's last run. That write is the one change a GET makes:
// it only clears "new" marks (no saved data is lost by it), and the server
// admits no request of another site (the run's key, Sec-Fetch-Site), so no
// other site can make it happen.
pnew := "";
pwn := Query.watch;
pwz := pwn + 0;
pwa := "x" + pwz;
pwb := "x" + pwn;
IF pwn <> "" AND pwa = pwb THEN
BEGIN
  LOAD "user\history";
  IF pwn >= 0 AND pwn < history.Count THEN
  BEGIN
    IF Query.what = "" AND Query.where = "" THEN
    BEGIN
      Query.what := history[pwn].what;
      Query.where := history[pwn].where;
      Query.src := history[pwn].src;
    END;
    LOAD "user\watched";
    LOAD "user\looked";
    pwr := watched[pwn].runs;
    IF pwr <> "" AND FIRSTOF(looked[pwn]|"0") < pwr THEN
    BEGIN
      pnew := watched[pwn].new;
      looked[pwn] := pwr;
      SAVE looked TO "user\looked";
    END;
  END;
END;
