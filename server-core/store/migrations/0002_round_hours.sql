-- Running per-hour totals of the round results (kind probe.round.ok): per site, hour and series,
-- the number of raw samples and the sum of their values. The status views read a site's recent
-- availability from here, one contiguous range of a few rows per series, instead of seeking
-- every series' minute rows and samples.
--
-- The triggers keep each row equal to the raw samples it describes whoever writes them: ingest,
-- late samples folded into their minute, a range or series purge, retention. A sample that is
-- not stored (a second already held) fires nothing, so repeats count once. Rows therefore live as
-- long as their samples (the raw tier's retention). Samples are never updated in place, and a
-- series' samples are deleted before its series row. Hours are aligned down, also before 1970.

CREATE TABLE round_hours (
    site_id   TEXT NOT NULL,
    hour      INTEGER NOT NULL,
    series_id INTEGER NOT NULL,
    rounds    INTEGER NOT NULL,
    ok        REAL NOT NULL,
    PRIMARY KEY (site_id, hour, series_id)
) WITHOUT ROWID;

CREATE TRIGGER round_hours_insert AFTER INSERT ON samples
WHEN (SELECT kind FROM series WHERE id = NEW.series_id) = 'probe.round.ok'
BEGIN
    INSERT INTO round_hours (site_id, hour, series_id, rounds, ok)
    SELECT site_id, NEW.ts - ((NEW.ts % 3600) + 3600) % 3600, NEW.series_id, 1, NEW.value
    FROM series WHERE id = NEW.series_id
    ON CONFLICT (site_id, hour, series_id) DO UPDATE SET rounds = rounds + 1, ok = ok + excluded.ok;
END;

CREATE TRIGGER round_hours_delete AFTER DELETE ON samples
WHEN (SELECT kind FROM series WHERE id = OLD.series_id) = 'probe.round.ok'
BEGIN
    UPDATE round_hours SET rounds = rounds - 1, ok = ok - OLD.value
    WHERE site_id = (SELECT site_id FROM series WHERE id = OLD.series_id)
      AND hour = OLD.ts - ((OLD.ts % 3600) + 3600) % 3600 AND series_id = OLD.series_id;
    DELETE FROM round_hours
    WHERE site_id = (SELECT site_id FROM series WHERE id = OLD.series_id)
      AND hour = OLD.ts - ((OLD.ts % 3600) + 3600) % 3600 AND series_id = OLD.series_id AND rounds <= 0;
END;

INSERT INTO round_hours (site_id, hour, series_id, rounds, ok)
SELECT s.site_id, x.ts - ((x.ts % 3600) + 3600) % 3600 AS h, s.id, COUNT(*), SUM(x.value)
FROM series s JOIN samples x ON x.series_id = s.id
WHERE s.kind = 'probe.round.ok'
GROUP BY s.id, h;
