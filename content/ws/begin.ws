// Start of every search adapter. The results page starts each adapter as a
// child machine with THREAD "ws\NAME.ws(jsrc=N)": N is the source's place in
// the list `sources`. An adapter keeps everything of its own under job. and
// the loop counters ji, jk (names the page never uses, so each child has its
// own); it reads the page's Query.what, Query.where, Query.page and the
// source's entry sources[jsrc] through its parent.
job.id := sources[jsrc].id;
job.name := sources[jsrc].name;
job.hits := 0;
job.error := "";
job.more := "";
// The demo sources name their site as {vendor}: the address the program was
// given with --vendor, which is the update source without its "/update/".
job.vendor := REPLACE(ps5xupdate|"/update/"|"");
job.what := ESCAPE(Query.what);
job.where := ESCAPE(Query.where);
job.base := sources[jsrc].url;
job.base := REPLACE(job.base|"{vendor}"|job.vendor);
job.base := REPLACE(job.base|"{what}"|job.what);
job.base := REPLACE(job.base|"{where}"|job.where);
job.page := FIRSTOF(Query.page|"1");
IF job.page < 1 THEN
  job.page := 1;
// Scheme and host of the site, for links that begin with "/".
job.scheme := "http";
IF "://" IN job.base THEN
  job.scheme := job.base ><< "://";
job.origin := job.base + "/" >>> "://" ><< "/";
job.origin := job.scheme + "://" + job.origin;
Http.TimeOut := 15000;
