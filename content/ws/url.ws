// Makes job.href (a link as a page writes it, with its references) absolute
// against the page at job.against; the result is job.abs. An empty href is
// the page itself.
job.abs := URLJOIN(job.against|HTMLTEXT(job.href));
