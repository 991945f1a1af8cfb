// SPDX-License-Identifier: MIT
pragma solidity ^0.8.24;

import {Ownable} from "@openzeppelin/contracts/access/Ownable.sol";
import {IERC20} from "@openzeppelin/contracts/token/ERC20/IERC20.sol";
import {SafeERC20} from "@openzeppelin/contracts/token/ERC20/utils/SafeERC20.sol";
import {MerkleProof} from "@openzeppelin/contracts/utils/cryptography/MerkleProof.sol";

/// Pays revenue in the stablecoin against one Merkle root; each entitlement has a claim
/// index and is paid once, to its account, whoever sends the claim.
///
/// Leaf: keccak256(abi.encodePacked(uint256 index, address account, uint256 amount)), 84
/// packed bytes hashed once; inner nodes hash their children in sorted order.
contract RevenueDistributor is Ownable {
    using SafeERC20 for IERC20;

    IERC20 public immutable token;
    bytes32 public merkleRoot;
    mapping(uint256 => uint256) private claimedWords;

    event Claimed(uint256 index, address account, uint256 amount);
    event MerkleRootUpdated(bytes32 oldRoot, bytes32 newRoot);

    constructor(address token_) Ownable(msg.sender) {
        token = IERC20(token_);
    }

    function isClaimed(uint256 index) public view returns (bool) {
        return claimedWords[index / 256] & (uint256(1) << (index % 256)) != 0;
    }

    function setMerkleRoot(bytes32 _merkleRoot) external onlyOwner {
        emit MerkleRootUpdated(merkleRoot, _merkleRoot);
        merkleRoot = _merkleRoot;
    }

    function claim(uint256 index, address account, uint256 amount, bytes32[] calldata merkleProof) external {
        require(!isClaimed(index), "already claimed");
        bytes32 leaf = keccak256(abi.encodePacked(index, account, amount));
        require(MerkleProof.verifyCalldata(merkleProof, merkleRoot, leaf), "invalid proof");
        claimedWords[index / 256] |= uint256(1) << (index % 256);
        token.safeTransfer(account, amount);
        emit Claimed(index, account, amount);
    }
}
