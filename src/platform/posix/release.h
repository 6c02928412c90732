// The last close of each replaced data file, made beside the committer.
#pragma once

// Closes fd, which holds a data file that its new contents have replaced
// and which nothing else holds: its inode is released then, its blocks
// freed (on a file system mounted with discard, each discarded at once).
// The close is gathered with the group's others until hand_releases, and
// where releasers can run, made by them, several at once, beside the next
// group's commit; elsewhere hand_releases makes it.
void release_replaced(int fd);

// Hands the releases gathered since the last hand-over to the releasers,
// once those they were given before are done.
void hand_releases();

// Every release done, and the releasers ended: before the folder is made
// durable and the run ends.
void finish_releases();
