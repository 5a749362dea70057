// Reads the element named job.el from job.row (one item of a feed) into
// job.val: its text, with a CDATA section unwrapped; for an element without
// text (an Atom <link href=.../> or <category term=.../>) the value of its
// href, term or label attribute.
job.val := "";
job.tag := "<" + job.el;
IF job.tag IN job.row THEN
BEGIN
  job.x := job.row >>> job.tag;
  job.attrs := job.x ><< ">";
  job.x := job.x >>> ">";
  job.close := "</" + job.el;
  IF job.close IN job.x AND SUBSTR(job.attrs|LENGTH(job.attrs)|1) <> "/" THEN
    job.val := job.x ><< job.close;
  IF "<![CDATA[" IN job.val THEN
    job.val := REPLACE(REPLACE(REPLACE(job.val>>>"<![CDATA["><<"]]>"|"&"|"&amp;")|"<"|"&lt;")|">"|"&gt;");
  IF job.val = "" AND "href=""" IN job.attrs THEN
    job.val := job.attrs >>> "href=""" ><< """";
  IF job.val = "" AND "term=""" IN job.attrs THEN
    job.val := job.attrs >>> "term=""" ><< """";
END;
