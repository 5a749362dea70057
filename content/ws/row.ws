// Writes one result row from job.title, job.company, job.place, job.date and
// job.link (absolute). Whatever a site sends, the row cannot carry markup into
// our page: tags are stripped from the texts, "<" and ">" are escaped, and a
// link that is not http or https is dropped.
job.t := REPLACE(REPLACE(CLEANSPACES(CLEANTAGS(job.title))|"<"|"&lt;")|">"|"&gt;");
job.c := REPLACE(REPLACE(CLEANSPACES(CLEANTAGS(job.company))|"<"|"&lt;")|">"|"&gt;");
job.p := REPLACE(REPLACE(CLEANSPACES(CLEANTAGS(job.place))|"<"|"&lt;")|">"|"&gt;");
CALL "ws\date.ws";
job.dt := REPLACE(REPLACE(CLEANSPACES(CLEANTAGS(job.date))|"<"|"&lt;")|">"|"&gt;");
job.l := CLEANSPACES(job.link);
job.l := REPLACE(REPLACE(REPLACE(REPLACE(job.l|""""|"%22")|"<"|"%3C")|">"|"%3E")|" "|"%20");
IF SUBSTR(job.l|1|7) <> "http://" AND SUBSTR(job.l|1|8) <> "https://" THEN
  job.l := "";
IF job.t = "" THEN
  job.t := "(no title)";
job.html := "<li class=""job"" data-source=""" + job.id + """>";
IF job.l = "" THEN
  job.html := job.html + "<span class=""title"">" + job.t + "</span>";
IF job.l <> "" THEN
  job.html := job.html + "<a class=""title"" href=""" + job.l + """ target=""_blank"" rel=""noopener noreferrer"">" + job.t + "</a>";
job.html := job.html + " <span class=""company"">" + job.c + "</span> <span class=""place"">" + job.p + "</span>";
job.html := job.html + " <span class=""date"">" + job.dt + "</span> <span class=""source"">" + job.name + "</span></li>";
Output job.html;
job.hits +:= 1;
