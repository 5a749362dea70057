// The work of ws\watchrow.ws for a row that a watched search needs (see
// there): the key, noted for a background run, compared for a results page.
job.k := "";
job.s := job.t;
CALL "ws\fold.ws";
job.k := job.f + "/";
job.s := job.c;
CALL "ws\fold.ws";
job.k := job.k + job.f + "/";
job.s := job.p;
CALL "ws\fold.ws";
job.k := job.k + job.f;
IF wkeys <> "" AND wrows < wrowlimit THEN
BEGIN
  wkeys := wkeys + job.k + ",";
  wrows +:= 1;
END;
IF pnew <> "" THEN
BEGIN
  job.m := "," + job.k + ",";
  IF job.m IN pnew THEN
  BEGIN
    job.new := " new";
    job.newmark := "<span class=""new"">new</span> ";
  END;
END;
