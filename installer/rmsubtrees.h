/*
 * The first step of the installer's temporary directory's removal, side
 * by side. For remove_subtrees the directory open as dirfd holds the
 * unpacked tree, and the
 * subdirectories of every directory at its top (the tree's bin, lib and
 * the like) are removed with rmtree_at, by up to four threads side by
 * side and no more than cpus (utils/cpus.h). Everything else, the
 * directories at the top and the files beside them, is left for rmtree.
 * Nothing is looked up by name but in a directory held open, no link is
 * followed, a top directory that cannot be read is passed over, and
 * nothing is printed: 0 when every subtree went, else -1 (rmtree then
 * meets what stays, and reports it).
 */
#ifndef QV_RMSUBTREES_H
#define QV_RMSUBTREES_H

int	remove_subtrees(int dirfd);

#endif
