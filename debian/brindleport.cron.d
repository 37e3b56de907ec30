# Delivers the mail Brindleport queued while the SMTP server was down, every
# 5 minutes, once queue_dir is set in /etc/brindleport/Brindleport.ini. Only
# without systemd: there brindleport-flush.timer does it.
*/5 * * * *	www-data	[ ! -d /run/systemd/system ] && grep -Eiq '^[[:space:]]*queue_dir[[:space:]]*=[[:space:]]*[^[:space:];#]' /etc/brindleport/Brindleport.ini && /usr/bin/brindleport --flush >/dev/null
