// FORM.PARSE on a page held in a variable: no request is made.
page := "<html><FORM action=/cgi/find method=GET name=f><input type=text name=q value=jobs maxlength=40>";
page := page + "<input type=checkbox name=c checked><input value=""surname"" name=""last"">";
page := page + "<select name=s><option value=1>One<option value=2 selected>Two</select></form>";
Form.Source := page;
FORM.PARSE;
Output Form.Action + " " + Form.Method + " " + Form.Name;
Output Form.Part.Count;
FOR i := 0 TO Form.Part.Count DO
Output Form.Part[i].ID + "|" + Form.Part[i].Type + "|" + Form.Part[i].Name + "|" + Form.Part[i].Value + "|" + Form.Part[i].MaxLength + "|" + Form.Part[i].Checked;
Output Form.Part[3].Option[0].Value + " " + Form.Part[3].Option[0].Caption + " " + Form.Part[3].Option[1].Caption;
form.input[0].name := "q";
Form.Source := "<input name=only>";
FORM.PARSE;
Output "after: " + form.input.Count + " " + Form.Part.Count + " " + Form.Part[0].Name;
