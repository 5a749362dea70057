// Careers Board B of the demo world: the search form is sent with POST and
// only works inside a session. The form page sets the session cookie; the POST
// (which must carry it) answers with a relocation to the result list, which the
// machine follows with the same cookie. FORM.SUBMIT would drop the cookie, so
// the request is made by hand.
CALL "ws\begin.ws";
IF job.page > 1 THEN
  HALT;
Http.URL := job.base;
HTTP.GET;
IF Http.ErrorCode = "0" AND "bsess=" !IN Http.Cookie THEN
  job.error := "the site gave no session";
IF Http.ErrorCode = "0" AND job.error = "" THEN
BEGIN
  Form.Source := Http.Source;
  FORM.PARSE;
  job.href := Form.Action;
  job.against := job.base;
  CALL "ws\url.ws";
  Http.URL := job.abs;
  Http.Parameters := "form=quick&kw=" + job.what + "&town=" + job.where + "&go=Find";
  HTTP.POST;
  job.rest := Http.Source;
  job.against := Http.URL;
  WHILE "<tr class=""vacancy"">" IN job.rest DO
  BEGIN
    job.rest := job.rest >>> "<tr class=""vacancy"">";
    job.row := job.rest ><< "</tr>";
    job.href := job.row >>> "href=""" ><< """";
    CALL "ws\url.ws";
    job.link := job.abs;
    job.title := job.row >>> "class=""t"">" ><< "</td>";
    job.company := job.row >>> "class=""e"">" ><< "</td>";
    job.place := job.row >>> "class=""p"">" ><< "</td>";
    job.date := job.row >>> "class=""d"">" ><< "</td>";
    CALL "ws\row.ws";
  END;
END;
CALL "ws\status.ws";
