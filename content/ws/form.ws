// Any job board with a plain search form, described by a site file (a
// variable file named by the source's entry sources[N].site):
//   site.form     the page with the search form, relative to the source's url
//                 (empty: the url itself)
//   site.what     the name of the field for the search words
//   site.where    the name of the field for the place: a text field gets the
//                 place as typed, a select box the option whose caption is
//                 most like it
//   site.row      the marker that begins a result row; site.rowend ends it
//   site.title, site.link, site.company, site.place, site.date
//                 markers separated by "|" that cut each field out of a row:
//                 the text after all markers but the last, up to the last
//   site.next     markers that cut the address of the next page of results
//                 (empty when the site does not page)
//   site.none     a text the site shows when nothing matched (optional)
//   site.category the name of the field for a category (optional): a select
//                 box gets the option whose caption or value is the search
//                 page's category (Query.cat, letter case aside), a text
//                 field the category as it is; without Query.cat the field
//                 keeps the site's value
//   site.categories  the captions of the site's categories, joined by "|",
//                 which the search page offers
// Other fields of the form keep the values the site gave them; of several
// submit buttons the first is sent. The request keeps the site's cookies.
// Names and values go in the site's charset: the form's accept-charset, else
// the charset of the page the form came from (as a browser sends them).
CALL "ws\begin.ws";
job.placefound := "yes";
job.catfound := "yes";
LOAD sources[jsrc].site;
IF site.row = "" THEN
  job.error := "its site file " + sources[jsrc].site + " is missing or has no site.row";
job.href := site.form;
job.against := job.base;
CALL "ws\url.ws";
job.formurl := job.abs;
IF job.error = "" THEN
BEGIN
  Http.URL := job.formurl;
  HTTP.GET;
END;
IF job.error = "" AND Http.ErrorCode = "0" THEN
BEGIN
  Form.Source := Http.Source;
  FORM.PARSE;
  job.ftag := Form.Source >>>! "<form" ><< ">";
  job.charset := XMLATTR("<form "+job.ftag+">"|"accept-charset")+" "+Http.Charset;
  job.params := "";
  job.submit := "";
  FOR ji := 0 TO Form.Part.Count DO
  BEGIN
    job.fname := Form.Part[ji].Name;
    job.ftype := LOWERCASE(Form.Part[ji].Type);
    job.fvalue := HTMLTEXT(Form.Part[ji].Value);
    job.send := "yes";
    IF job.fname = "" THEN
      job.send := "";
    IF job.ftype = "checkbox" OR job.ftype = "radio" THEN
      job.send := Form.Part[ji].Checked;
    IF job.ftype = "submit" AND job.submit <> "" THEN
      job.send := "";
    IF job.ftype = "submit" THEN
      job.submit := "sent";
    IF job.ftype = "select-one" AND job.fvalue = "" THEN
      job.fvalue := HTMLTEXT(Form.Part[ji].Option[0].Value);
    IF job.fname = site.what AND job.fname <> "" THEN
      job.fvalue := Query.what;
    job.isplace := "";
    IF job.fname = site.where AND job.fname <> "" THEN
      job.isplace := job.ftype;
    IF job.isplace <> "" AND job.isplace <> "select-one" THEN
      job.fvalue := Query.where;
    IF job.isplace = "select-one" AND Query.where <> "" THEN
    BEGIN
      job.best := 0;
      job.placefound := "";
// An option counts as the place typed when SIMILAR( (0 to 100) rates it
// above this: a typo or a missing accent still passes ("Manchestr" rates
// 95), a town that is only part of a longer name does not ("York" against
// "New York" rates 67), so the search never runs for the wrong place.
      job.nearenough := 74;
      FOR jk := 0 TO Form.Part[ji].Option.Count DO
      BEGIN
        job.score := SIMILAR(Form.Part[ji].Option[jk].Caption|Query.where);
        IF job.score > job.best THEN
        BEGIN
          job.best := job.score;
          job.fvalue := HTMLTEXT(Form.Part[ji].Option[jk].Value);
        END;
      END;
      IF job.best > job.nearenough THEN
        job.placefound := "yes";
    END;
    job.iscat := "";
    IF job.fname = site.category AND job.fname <> "" THEN
      job.iscat := job.ftype;
    IF job.iscat <> "" AND job.iscat <> "select-one" THEN
      job.fvalue := FIRSTOF(Query.cat|job.fvalue);
    IF job.iscat = "select-one" AND Query.cat <> "" THEN
    BEGIN
      job.catfound := "";
      FOR jk := 0 TO Form.Part[ji].Option.Count DO
      BEGIN
        job.ocap := HTMLTEXT(Form.Part[ji].Option[jk].Caption);
        job.oval := HTMLTEXT(Form.Part[ji].Option[jk].Value);
        IF job.ocap = Query.cat OR job.oval = Query.cat THEN
        BEGIN
          job.fvalue := job.oval;
          job.catfound := "yes";
        END;
      END;
    END;
    IF job.send <> "" THEN
      job.params := job.params + ESCAPE(TOCHARSET(job.fname|job.charset)) + "=" + ESCAPE(TOCHARSET(job.fvalue|job.charset)) + "&";
  END;
  job.href := Form.Action;
  job.against := job.formurl;
  CALL "ws\url.ws";
  job.action := job.abs;
// A place or a category the site does not offer: no search (the site would
// answer with every place or category), and a note says why.
  job.go := "";
  IF job.placefound <> "" AND job.catfound <> "" THEN
    job.go := "yes";
  IF job.go <> "" THEN
  BEGIN
    IF LOWERCASE(Form.Method) = "post" THEN
    BEGIN
      Http.URL := job.action;
      Http.Parameters := job.params;
      HTTP.POST;
    END;
    IF LOWERCASE(Form.Method) <> "post" THEN
    BEGIN
      job.sep := "?";
      IF "?" IN job.action THEN
        job.sep := "&";
      Http.URL := job.action + job.sep;
      Http.Parameters := job.params;
      HTTP.GET;
    END;
// Later pages: follow the site's own next link.
    jn := 1;
    WHILE jn < job.page AND Http.ErrorCode = "0" DO
    BEGIN
      job.row := Http.Source;
      job.marks := site.next;
      CALL "ws\cut.ws";
      job.href := job.out;
      job.against := Http.URL;
      CALL "ws\url.ws";
      Http.Source := "";
      IF job.out <> "" THEN
      BEGIN
        Http.URL := job.abs;
        Http.Parameters := "";
        HTTP.GET;
      END;
      jn +:= 1;
    END;
    job.rest := Http.Source;
    job.pageurl := Http.URL;
    WHILE site.row IN job.rest DO
    BEGIN
      job.rest := job.rest >>> site.row;
      job.row := job.rest;
      IF site.rowend IN job.rest THEN
        job.row := job.rest ><< site.rowend;
      job.marks := site.title;
      CALL "ws\cut.ws";
      job.title := job.out;
      job.marks := site.company;
      CALL "ws\cut.ws";
      job.company := job.out;
      job.marks := site.place;
      CALL "ws\cut.ws";
      job.place := job.out;
      job.marks := site.date;
      CALL "ws\cut.ws";
      job.date := job.out;
      job.marks := site.link;
      CALL "ws\cut.ws";
      job.href := job.out;
      job.against := job.pageurl;
      CALL "ws\url.ws";
      job.link := job.abs;
      CALL "ws\row.ws";
    END;
    IF site.next <> "" THEN
    BEGIN
      job.row := Http.Source;
      job.marks := site.next;
      CALL "ws\cut.ws";
      job.more := job.out;
      IF job.more <> "" THEN
        pgmore := "yes";
    END;
  END;
END;
CALL "ws\status.ws";
IF job.placefound = "" THEN
  Output "<p class=""note"" data-source=""" + job.id + """>" + job.name + " does not offer the place " + HTMLESCAPE(Query.where) + "</p>";
IF job.catfound = "" THEN
  Output "<p class=""note"" data-source=""" + job.id + """>" + job.name + " does not offer the category " + HTMLESCAPE(Query.cat) + "</p>";
