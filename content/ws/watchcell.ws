// The History page's Watch cell of saved search pi (in line in the page):
// the interval as a POST form with the page token, and for a watched search
// when it last ran and how many postings are new since the user last looked
// (with a link to its results page, which marks them), or that every source
// failed at its last run. Reads history, watched and looked, which the page
// has loaded, and peveryv / peveryn (the intervals' values and names).
pc := "<td class=""watch""><form class=""inline"" method=""post"" action=""/html/history.htm""><input type=""hidden"" name=""token"" value=""" + ptoken + """><input type=""hidden"" name=""watch"" value=""" + pi + """>";
pc := pc + "<label><span class=""hidden-label"">Watch</span><select name=""every"" id=""every-" + pi + """>";
pk := 0;
WHILE SPLIT(peveryn|","|pk) <> "" DO
BEGIN
  pev := SPLIT(peveryv|","|pk);
  psel := "";
  IF pev = history[pi].watch THEN
    psel := " selected";
  pc := pc + "<option value=""" + pev + """" + psel + ">" + SPLIT(peveryn|","|pk) + "</option>";
  pk +:= 1;
END;
pc := pc + "</select></label> <button type=""submit"" class=""small quiet"" id=""setwatch-" + pi + """>Set</button></form>";
IF history[pi].watch <> "" THEN
BEGIN
  pst := "Not run yet";
  IF watched[pi].when <> "" THEN
    pst := "Last run " + watched[pi].when;
  pnc := FIRSTOF(watched[pi].newcount|"0");
  IF looked[pi] <> "" AND looked[pi] >= watched[pi].runs THEN
    pnc := 0;
  pnt := "<span class=""newcount"" id=""new-" + pi + """>" + pnc + " new</span>";
  IF pnc > 0 THEN
    pnt := "<a class=""newcount"" id=""new-" + pi + """ href=""/html/results.htm?" + pq + """>" + pnc + " new</a>";
  IF watched[pi].state = "failed" THEN
    pnt := "<span class=""watchfailed"" id=""failed-" + pi + """>every source failed</span>";
  IF watched[pi].state = "nosource" THEN
    pnt := "<span class=""watchfailed"" id=""failed-" + pi + """>no source is switched on</span>";
  IF watched[pi].when = "" THEN
    pnt := "";
  pc := pc + "<div class=""watchstate"" id=""watchstate-" + pi + """>" + pst + " " + pnt + "</div>";
END;
Output pc + "</td>";
