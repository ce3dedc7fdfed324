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
