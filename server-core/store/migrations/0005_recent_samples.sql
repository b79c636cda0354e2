-- Samples are written first to recent_samples, keyed like samples, and moved into samples in
-- batches, series by series. A packet's samples belong to a few dozen series that were made
-- together, and while each holds only its last seconds here they share a few pages; written
-- straight into samples, where every series' newest rows fill a page of their own, each sample
-- of a packet would dirty a page of its own. Readers of raw samples read both tables.
--
-- A row is in one of the two tables, never in both: the move inserts a series' rows older than
-- the mark into samples and deletes them here in the same transaction, and ingest, for a second
-- older than the mark (which may have been moved), stores nothing when samples holds that
-- second already. recent_samples_mark holds the mark: every sample in samples is older than it.

CREATE TABLE recent_samples (
    series_id INTEGER NOT NULL,
    ts        INTEGER NOT NULL,
    value     REAL NOT NULL,
    PRIMARY KEY (series_id, ts)
) WITHOUT ROWID;

CREATE TABLE recent_samples_mark (
    id   INTEGER PRIMARY KEY CHECK (id = 1),
    mark INTEGER NOT NULL
);

-- Beyond every sample stored so far (one seek per series).
INSERT INTO recent_samples_mark (id, mark)
SELECT 1, COALESCE(MAX((SELECT MAX(ts) FROM samples WHERE series_id = s.id)) + 1, 0) FROM series s;

-- The round totals count each sample once, in whichever table holds it: the move inserts into
-- samples while the row is still in recent_samples, then deletes it from there once it is in
-- samples, and neither step counts.
DROP TRIGGER round_totals_insert;

CREATE TRIGGER round_totals_insert AFTER INSERT ON samples
WHEN (SELECT kind FROM series WHERE id = NEW.series_id) = 'probe.round.ok'
 AND NOT EXISTS (SELECT 1 FROM recent_samples WHERE series_id = NEW.series_id AND ts = NEW.ts)
BEGIN
    INSERT INTO round_hours (site_id, hour, series_id, rounds, ok)
    SELECT site_id, NEW.ts - ((NEW.ts % 3600) + 3600) % 3600, NEW.series_id, 1, NEW.value
    FROM series WHERE id = NEW.series_id
    ON CONFLICT (site_id, hour, series_id) DO UPDATE SET rounds = rounds + 1, ok = ok + excluded.ok;
    INSERT INTO round_blocks (site_id, block, series_id, rounds, ok)
    SELECT site_id, NEW.ts - ((NEW.ts % 21600) + 21600) % 21600, NEW.series_id, 1, NEW.value
    FROM series WHERE id = NEW.series_id
    ON CONFLICT (site_id, block, series_id) DO UPDATE SET rounds = rounds + 1, ok = ok + excluded.ok;
END;

CREATE TRIGGER recent_totals_insert AFTER INSERT ON recent_samples
WHEN (SELECT kind FROM series WHERE id = NEW.series_id) = 'probe.round.ok'
BEGIN
    INSERT INTO round_hours (site_id, hour, series_id, rounds, ok)
    SELECT site_id, NEW.ts - ((NEW.ts % 3600) + 3600) % 3600, NEW.series_id, 1, NEW.value
    FROM series WHERE id = NEW.series_id
    ON CONFLICT (site_id, hour, series_id) DO UPDATE SET rounds = rounds + 1, ok = ok + excluded.ok;
    INSERT INTO round_blocks (site_id, block, series_id, rounds, ok)
    SELECT site_id, NEW.ts - ((NEW.ts % 21600) + 21600) % 21600, NEW.series_id, 1, NEW.value
    FROM series WHERE id = NEW.series_id
    ON CONFLICT (site_id, block, series_id) DO UPDATE SET rounds = rounds + 1, ok = ok + excluded.ok;
END;

CREATE TRIGGER recent_totals_delete AFTER DELETE ON recent_samples
WHEN (SELECT kind FROM series WHERE id = OLD.series_id) = 'probe.round.ok'
 AND NOT EXISTS (SELECT 1 FROM samples WHERE series_id = OLD.series_id AND ts = OLD.ts)
BEGIN
    UPDATE round_hours SET rounds = rounds - 1, ok = ok - OLD.value
    WHERE site_id = (SELECT site_id FROM series WHERE id = OLD.series_id)
      AND hour = OLD.ts - ((OLD.ts % 3600) + 3600) % 3600 AND series_id = OLD.series_id;
    DELETE FROM round_hours
    WHERE site_id = (SELECT site_id FROM series WHERE id = OLD.series_id)
      AND hour = OLD.ts - ((OLD.ts % 3600) + 3600) % 3600 AND series_id = OLD.series_id AND rounds <= 0;
    UPDATE round_blocks SET rounds = rounds - 1, ok = ok - OLD.value
    WHERE site_id = (SELECT site_id FROM series WHERE id = OLD.series_id)
      AND block = OLD.ts - ((OLD.ts % 21600) + 21600) % 21600 AND series_id = OLD.series_id;
    DELETE FROM round_blocks
    WHERE site_id = (SELECT site_id FROM series WHERE id = OLD.series_id)
      AND block = OLD.ts - ((OLD.ts % 21600) + 21600) % 21600 AND series_id = OLD.series_id AND rounds <= 0;
END;
