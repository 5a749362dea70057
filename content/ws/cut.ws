// Cuts one field out of job.row by the markers in job.marks, which are
// separated by "|": the field is the text after every marker but the last, up
// to the last one. So class="place">|</span> takes what stands between those
// two. The result is job.out; it is empty when a marker is missing.
job.bar := #124;
job.out := job.row;
job.marks := job.marks + job.bar;
jk := 0;
jn := 1;
job.m := SPLIT(job.marks|job.bar|jk);
job.nextm := SPLIT(job.marks|job.bar|jn);
WHILE job.nextm <> "" AND job.out <> "" DO
BEGIN
  job.x := "";
  IF job.m IN job.out THEN
    job.x := job.out >>> job.m;
  job.out := job.x;
  jk +:= 1;
  jn +:= 1;
  job.m := SPLIT(job.marks|job.bar|jk);
  job.nextm := SPLIT(job.marks|job.bar|jn);
END;
job.x := "";
IF job.m <> "" AND job.m IN job.out THEN
  job.x := job.out ><< job.m;
job.out := job.x;
