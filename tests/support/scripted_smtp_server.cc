// Scripted SMTP server fixture.
