-- Tables of the member database. Ids and names are byte strings (VARBINARY):
-- they are compared byte for byte and any client encoding round-trips.
-- Member ids are at most 16 bytes; friend ids and group names at most 36.

CREATE TABLE IF NOT EXISTS tavu_member (
  id VARBINARY(16) NOT NULL PRIMARY KEY,
  -- argon2id string from crypto_pwhash_str
  pass VARBINARY(255)
) ENGINE=InnoDB;

-- One row per friend of a member: the primary key refuses a friend who is
-- already on the list (tav-admin upgrade adds it to older tables).
CREATE TABLE IF NOT EXISTS tavu_flist (
  id VARBINARY(16) NOT NULL,
  FID VARBINARY(36) NOT NULL,
  GROUP_NAME VARBINARY(36) NULL,
  PRIMARY KEY (id, FID)
) ENGINE=InnoDB;

-- Chat lines kept for a member who was logged in nowhere when they were sent
-- (offline_lines), oldest first by line_id, until a client of theirs that
-- asks for them has been handed them or they are offline_days old (the key
-- on sent_at finds those of every member at once). sent_at
-- is in seconds since 1970 UTC. tav-admin upgrade adds it to older databases.
CREATE TABLE IF NOT EXISTS tavu_kept (
  line_id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY,
  id VARBINARY(16) NOT NULL,
  sender VARBINARY(16) NOT NULL,
  sender_byte TINYINT NOT NULL,
  recipient_byte TINYINT NOT NULL,
  text VARBINARY(68) NOT NULL,
  sent_at BIGINT NOT NULL,
  KEY (id, line_id),
  KEY (sent_at)
) ENGINE=InnoDB;
