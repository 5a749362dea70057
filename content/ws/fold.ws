// job.s folded into job.f for comparing: lower case, references of the
// escaped text and the blanks and punctuation between words dropped
// ("Filing Clerk, Wexford &amp; Daughters" -> "filingclerkwexforddaughters").
// A comma never stays in it: keys are kept between commas.
job.f := LOWERCASE(job.s);
job.f := REPLACE(REPLACE(REPLACE(REPLACE(job.f|"&amp;"|"")|"&quot;"|"")|"&#39;"|"")|"&lt;"|"");
job.f := REPLACE(REPLACE(REPLACE(REPLACE(job.f|"&gt;"|"")|" "|"")|","|"")|"."|"");
job.f := REPLACE(REPLACE(REPLACE(REPLACE(job.f|"-"|"")|"'"|"")|"/"|"")|";"|"");
job.f := REPLACE(REPLACE(REPLACE(REPLACE(job.f|":"|"")|"("|"")|")"|"")|"&"|"");
