// One source of a watched search (ws\watch.ws starts it as its child with
// jsrc=N): the source's adapter runs here in line, exactly as the results
// page runs it, and its rows' keys reach the watch through ws\watchrow.ws.
// Then it tells the watch whether the source answered: an adapter that
// ended early (HALT) or failed counts as not answered.
CALL sources[jsrc].script;
IF job.state = "ok" OR job.state = "none" THEN
  wanswered +:= 1;
