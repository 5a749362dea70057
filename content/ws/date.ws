// Writes job.date (HTML as the site wrote it) as YYYY-MM-DD when it is a date
// in one of the forms feeds and job sites use: ISO 8601 (2024-06-28, also
// with a time), RFC 822 (Fri, 28 Jun 2024 09:00:00 GMT), 28 Jun 2024,
// 28/06/2024 and more (see ISODATE(); a date with a time and a zone is the
// day in UTC). Anything else stays as it is.
job.d := ISODATE(HTMLTEXT(job.date));
IF job.d <> "" THEN
  job.date := job.d;
