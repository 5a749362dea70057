// The page token: a random text kept in user\token and written into every
// form and link of our pages that changes something (saving a search,
// switching a source). A page only changes things when the request carries
// it, so a page of another site cannot make the browser change them.
// Sets ptoken; pvalid is "yes" when Query.token matches.
LOAD "user\token";
ptoken := token.value;
IF ptoken = "" THEN
BEGIN
  token.value := RANDOM(2000000000)+"t"+RANDOM(2000000000)+"t"+RANDOM(2000000000);
  SAVE token TO "user\token";
  ptoken := token.value;
END;
pvalid := "";
IF Query.token = ptoken AND ptoken <> "" THEN
  pvalid := "yes";
