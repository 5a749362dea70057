// A watched search, run by the program in the background (no browser, no
// page): the program starts this script as a background machine every few
// minutes while it runs, at most one at a time, with
//   wnow   the time as seconds since 1970 (the program's clock)
//   whour  how many seconds an hour of the intervals lasts (3600)
// It picks the watched search that is most overdue (history[N].watch: every
// 1, 4 or 24 hours), searches its sources one after another with the same
// adapters as the results page, and compares what it found with what the
// search has seen before. Sources run one at a time (THREAD, then SYNC):
// so a background search is never more than two machines, and the rows'
// keys can be gathered in one variable without two adapters writing it at
// once. Its own output goes nowhere.
//
// Kept in the user's archive, beside the saved searches:
//   user\watched  watched[N].ran (wnow of the last run), .when (its local
//                 time, shown), .runs (how many runs), .state (ok, failed:
//                 every source failed, nosource), .seen (the keys of the
//                 postings seen, oldest first, between commas), .seencount,
//                 .new (keys new since the user last looked), .newcount
//                 Only this script writes it, and only one runs at a time.
//   user\looked   looked[N]: the run the user last looked at (the results
//                 page opened from the History page or the notification
//                 writes it; this script only reads it).
// A posting's key is its title, employer and place folded (ws\watchrow.ws),
// so the same posting on two boards counts once.
//
// The first run of a search only learns what is there: nothing is new yet.
// A later run that finds new postings raises the event Notify with
//   "watch" TAB count TAB what TAB where TAB address of its results page
// which the program turns into a desktop notification.
psep := #182;
// At most this many postings are remembered per search; beyond it the
// oldest are forgotten first (a posting forgotten and seen again counts as
// new once more). A board lists a search's newest postings, so what falls
// out of the memory has long fallen out of the board's list too.
wseenlimit := 2000;
// At most this many rows of one run are compared (a feed may hold
// thousands): enough for every board's first page of every source.
wrowlimit := 2000;
LOAD "user\history";
LOAD "user\watched";
LOAD "user\sources";
wn := "";
wbest := "";
FOR wi := 0 TO history.Count DO
BEGIN
  IF history[wi].watch <> "" AND history[wi].deleted <> "1" THEN
  BEGIN
    wlen := history[wi].watch * whour;
    wage := wnow - FIRSTOF(watched[wi].ran|"0");
    IF wage >= wlen THEN
    BEGIN
      IF wbest = "" OR wage > wbest THEN
      BEGIN
        wn := wi;
        wbest := wage;
      END;
    END;
  END;
END;
IF wn = "" THEN
  HALT;
// The adapters read the search's words through this machine, as they read
// a results page's.
Query.what := history[wn].what;
Query.where := history[wn].where;
Query.src := history[wn].src;
Query.cat := history[wn].cat;
Query.page := 1;
wkeys := ",";
wrows := 0;
wstarted := 0;
wanswered := 0;
wchosen := psep + Query.src + psep;
FOR wi := 0 TO sources.Count DO
BEGIN
  wkey := psep + sources[wi].id + psep;
  wgo := "";
  IF sources[wi].on = "1" AND wkey IN wchosen THEN
    wgo := "yes";
  IF sources[wi].on = "1" AND Query.src = "" THEN
    wgo := "yes";
  IF wgo <> "" THEN
  BEGIN
    THREAD "ws\watchsrc.ws(jsrc="+wi+")";
    SYNC;
    wstarted +:= 1;
  END;
END;
LOAD "user\looked";
wbaseline := "";
IF watched[wn].runs = "" THEN
  wbaseline := "yes";
wseen := FIRSTOF(watched[wn].seen|",");
wseencount := FIRSTOF(watched[wn].seencount|"0");
wnew := FIRSTOF(watched[wn].new|",");
wnewcount := FIRSTOF(watched[wn].newcount|"0");
// The user has looked since the last run: what was new then is not now.
IF looked[wn] <> "" AND looked[wn] >= watched[wn].runs THEN
BEGIN
  wnew := ",";
  wnewcount := 0;
END;
wfound := 0;
wstate := "ok";
IF wstarted = 0 THEN
  wstate := "nosource";
IF wstarted > 0 AND wanswered = 0 THEN
  wstate := "failed";
// Every source failed: nothing was seen, so nothing is learnt or counted.
IF wstate = "failed" THEN
  wkeys := ",";
// Key by key; a cut that leaves nothing keeps the last character, so the
// loop ends at the last comma.
wrest := wkeys >>> ",";
WHILE wrest <> "," AND wrest <> "" DO
BEGIN
  wk := wrest ><< ",";
  wrest := wrest >>> ",";
  wm := "," + wk + ",";
  IF wm !IN wseen THEN
  BEGIN
    wseen := wseen + wk + ",";
    wseencount +:= 1;
    IF wbaseline = "" THEN
    BEGIN
      wnew := wnew + wk + ",";
      wnewcount +:= 1;
      wfound +:= 1;
    END;
  END;
END;
WHILE wseencount > wseenlimit DO
BEGIN
  wx := wseen >>> "," >>> ",";
  wseen := "," + wx;
  wseencount -:= 1;
END;
watched[wn].ran := wnow;
watched[wn].when := NOW.YYYY + "-" + NOW.MM + "-" + NOW.DD + " " + NOW.HH + ":" + NOW.NN;
watched[wn].runs := FIRSTOF(watched[wn].runs|"0") + 1;
watched[wn].state := wstate;
watched[wn].seen := wseen;
watched[wn].seencount := wseencount;
watched[wn].new := wnew;
watched[wn].newcount := wnewcount;
SAVE watched TO "user\watched";
IF wfound > 0 THEN
  NOTIFY "watch" + #9 + wfound + #9 + history[wn].what + #9 + FIRSTOF(history[wn].where|"any place") + #9 + "/html/results.htm?watch=" + wn;
