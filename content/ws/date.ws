// Writes job.date as YYYY-MM-DD when it is in one of the forms job sites use:
// 2024-06-28 (also with a time after it), 28/06/2024, 28 Jun 2024 and
// Fri, 28 Jun 2024 09:00:00 GMT. Anything else stays as it is.
job.d := CLEANSPACES(job.date);
IF "," IN job.d THEN
  job.d := job.d >>> ", ";
IF SUBSTR(job.d|5|1) = "-" THEN
  job.date := SUBSTR(job.d|1|10);
IF "/" IN job.d THEN
BEGIN
  job.dd := SPLIT(job.d|"/"|0);
  job.dm := SPLIT(job.d|"/"|1);
  job.dy := SUBSTR(job.d>>>"/">>>"/"|1|4);
  IF LENGTH(job.dd) = 1 THEN
    job.dd := "0"+job.dd;
  IF LENGTH(job.dm) = 1 THEN
    job.dm := "0"+job.dm;
  job.date := job.dy + "-" + job.dm + "-" + job.dd;
END;
job.dm := LOWERCASE(SPLIT(job.d+" "|" "|1));
IF LENGTH(job.dm) = 3 THEN
BEGIN
  job.dd := SPLIT(job.d|" "|0);
  job.dy := SPLIT(job.d+" "|" "|2);
  job.dm := CASE(job.dm="jan"|"01"|job.dm="feb"|"02"|job.dm="mar"|"03"|job.dm="apr"|"04"|job.dm="may"|"05"|job.dm="jun"|"06"|job.dm="jul"|"07"|job.dm="aug"|"08"|job.dm="sep"|"09"|job.dm="oct"|"10"|job.dm="nov"|"11"|job.dm="dec"|"12");
  IF LENGTH(job.dd) = 1 THEN
    job.dd := "0"+job.dd;
  IF job.dm <> "" AND LENGTH(job.dy) = 4 THEN
    job.date := job.dy + "-" + job.dm + "-" + job.dd;
END;
