// Makes job.href (a link as a page writes it) absolute against the page at
// job.against; the result is job.abs. Entities of the page's HTML are undone.
job.href := REPLACE(CLEANSPACES(job.href)|"&amp;"|"&");
job.head := SUBSTR(job.href|1|1);
job.dir := job.against;
IF "?" IN job.dir THEN
  job.dir := job.dir ><< "?";
job.dir := job.dir <<< "/";
job.abs := job.dir + job.href;
IF "://" IN job.href THEN
  job.abs := job.href;
IF job.head = "/" THEN
  job.abs := job.origin + job.href;
IF SUBSTR(job.href|1|2) = "//" THEN
  job.abs := job.scheme + ":" + job.href;
IF job.head = "?" AND "?" IN job.against THEN
  job.abs := job.against ><< "?" + job.href;
IF job.head = "?" AND "?" !IN job.against THEN
  job.abs := job.against + job.href;
IF job.href = "" THEN
  job.abs := job.against;
