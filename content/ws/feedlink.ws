// The link of a feed item (job.row) among several link elements, or one
// that says what it is: the first alternate link (one without rel is one)
// to an HTML page (without type, text/html or application/xhtml+xml), else
// the first alternate link of any type; job.link is empty when there is no
// alternate link. job.el is left on the link element taken (for its
// xml:base). Called by feed.ws.
job.link := "";
job.alt := "";
job.altel := "";
jk := 0;
job.x := XMLCHILD(job.row|"link *:link"|jk);
WHILE job.x <> "" AND job.link = "" DO
BEGIN
  job.rel := LOWERCASE(XMLATTR(job.x|"rel"));
  job.href := FIRSTOF(XMLATTR(job.x|"href")|XMLTEXT(job.x));
  IF job.rel = "" OR job.rel = "http://www.iana.org/assignments/relation/alternate" THEN
    job.rel := "alternate";
  IF job.rel = "alternate" AND job.href <> "" THEN
  BEGIN
    job.type := LOWERCASE(XMLATTR(job.x|"type"));
    IF job.alt = "" THEN
    BEGIN
      job.alt := job.href;
      job.altel := job.x;
    END;
    IF job.type = "" OR "html" IN job.type THEN
    BEGIN
      job.link := job.href;
      job.el := job.x;
    END;
  END;
  jk +:= 1;
  job.x := XMLCHILD(job.row|"link *:link"|jk);
END;
IF job.link = "" AND job.alt <> "" THEN
BEGIN
  job.link := job.alt;
  job.el := job.altel;
END;
